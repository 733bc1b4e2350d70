// The trailing slash names the npm package, not a built-in module of the same name.
module.exports = require('buffer/');
