// RSA signatures for calls to the operations service.
#pragma once

#include <string>
#include <string_view>

#include "errors/errors.h"

namespace service::rsa {

// Signs the SHA-512 digest of data with RSASSA-PKCS1-v1_5. The key is the first PEM block of key_pem,
// read as a PKCS#1 RSAPrivateKey whatever the block's label. Gives the signature bytes (as long as the
// key's modulus).
errors::Result<std::string> SignatureRSA(std::string_view data, std::string_view key_pem);

}  // namespace service::rsa
