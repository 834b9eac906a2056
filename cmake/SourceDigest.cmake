# Usage: cmake -DROOT=<source root> -DOUT=<file.cpp> -P SourceDigest.cmake
# Hashes, in byte order of their paths, the path and the SHA-256 of every source
# and build file below ROOT/src, so renaming, adding, removing or editing any source changes it.
# With -DPRINT=1 the digest is printed instead of written.
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${ROOT}
     ${ROOT}/src/*.cpp ${ROOT}/src/*.cc ${ROOT}/src/*.c ${ROOT}/src/*.h ${ROOT}/src/*.hpp
     ${ROOT}/src/*.mm ${ROOT}/src/*.m ${ROOT}/src/*CMakeLists.txt)
list(SORT files)
set(manifest "")
foreach(f IN LISTS files)
  file(SHA256 ${ROOT}/${f} h)
  string(APPEND manifest "${h}  ${f}\n")
endforeach()
string(SHA256 digest "${manifest}")
if(PRINT)
  message("${digest}")
  return()
endif()
set(content "// Generated at build time; do not edit.\n#include \"common/build_info.h\"\n\nnamespace kv {\nconst char* const buildSourceDigest = \"${digest}\";\n}\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE ${OUT} "${content}")
