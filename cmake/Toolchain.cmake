# Fast rebuilds and links where the tools are present.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # paths relative to the checkout, so that clones in other folders (CI) hit the same cache
  set(launcher ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=true ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
  set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
endif()
find_program(MOLD_PROGRAM mold)
if(MOLD_PROGRAM)
  add_link_options(-fuse-ld=mold)
endif()

add_compile_options(-Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
if(DRIVER_SANITIZE)
  add_compile_options(-fsanitize=${DRIVER_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${DRIVER_SANITIZE})
  if(DRIVER_SANITIZE MATCHES "undefined")
    # libnode is built without RTTI: the vptr check misfires on objects that cross into it
    add_compile_options(-fno-sanitize=vptr)
  endif()
endif()
if(DRIVER_FUZZ)
  # coverage feedback for libFuzzer in every library; any sanitizer report ends the run as a crash
  add_compile_options(-fsanitize=fuzzer-no-link -fno-sanitize-recover=all)
endif()
