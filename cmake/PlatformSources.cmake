# Platform code is chosen by file name, by one rule for every target:
#   *_darwin.* and *.mm   Apple builds only
#   *_linux.*             every other build (where a *_darwin.* file exists,
#                         this is its counterpart, not necessarily Linux-only)
# Anything else is portable and always built.
#
#   kv_platform_sources(<list variable>)   drops the other platforms' files
function(kv_platform_sources var)
  set(files ${${var}})
  if(APPLE)
    list(FILTER files EXCLUDE REGEX "_linux\\.[^/]+$")
  else()
    list(FILTER files EXCLUDE REGEX "(_darwin\\.[^/]+|\\.mm)$")
  endif()
  set(${var} ${files} PARENT_SCOPE)
endfunction()
