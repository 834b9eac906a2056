# The source digest: one SHA-256 over the program sources below src/,
# computed at build time and regenerated whenever any of them changes.
# kv_add_source_digest(<var>) defines the rule in the calling directory and
# stores the generated file's path in <var>.
function(kv_add_source_digest out_var)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS LIST_DIRECTORIES false
       ${CMAKE_SOURCE_DIR}/src/*.cpp ${CMAKE_SOURCE_DIR}/src/*.cc ${CMAKE_SOURCE_DIR}/src/*.c
       ${CMAKE_SOURCE_DIR}/src/*.h ${CMAKE_SOURCE_DIR}/src/*.hpp ${CMAKE_SOURCE_DIR}/src/*.mm
       ${CMAKE_SOURCE_DIR}/src/*.m ${CMAKE_SOURCE_DIR}/src/*CMakeLists.txt)
  set(output ${CMAKE_BINARY_DIR}/generated/source_digest.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DROOT=${CMAKE_SOURCE_DIR} -DOUT=${output}
            -P ${CMAKE_SOURCE_DIR}/cmake/SourceDigest.cmake
    DEPENDS ${sources} ${CMAKE_SOURCE_DIR}/cmake/SourceDigest.cmake
    COMMENT "Computing the source digest"
    VERBATIM)
  set(${out_var} ${output} PARENT_SCOPE)
endfunction()
