set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt CONFIG REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Protobuf REQUIRED)      # CMake's own module: Debian ships no protobuf CMake config
find_package(gRPC CONFIG REQUIRED)
if(DRIVER_BUILD_TESTS OR DRIVER_BUILD_BENCH)
  # the benchmarks reuse the test fixtures' server settings, hence GoogleTest there too
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(DRIVER_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# V8 from Debian's libnode, unpacked by scripts/install-deps.sh (or installed system-wide).
set(LIBNODE_PREFIX "/opt/driver-deps/libnode" CACHE PATH "root holding usr/include/node and usr/lib/<arch>/libnode.so")
