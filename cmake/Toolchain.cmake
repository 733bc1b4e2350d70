# Fast rebuilds and links where the tools are present.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # paths relative to the checkout, so that clones in other folders (CI) hit the same cache; the
  # sloppiness lets files built on a precompiled header hit too (ccache's manual, "Precompiled headers")
  set(launcher ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=true
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
  set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_compile_options("SHELL:-Xclang -fno-pch-timestamp")  # clang's precompiled headers, for ccache
  endif()
endif()
find_program(MOLD_PROGRAM mold)
if(MOLD_PROGRAM)
  add_link_options(-fuse-ld=mold)
endif()

add_compile_options(-Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
# Flags some libraries' packages give (threads, hiredis' 64-bit file offsets, a no-op on 64-bit
# systems), given to every target: a precompiled header serves only files compiled with its own flags.
add_compile_options(-pthread)
add_compile_definitions(_FILE_OFFSET_BITS=64)
# __FILE__ (GoogleTest's failure locations, assert) names a file from the checkout's root, the same
# text in every clone, so that a clone in another folder still hits ccache
add_compile_options(-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)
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
