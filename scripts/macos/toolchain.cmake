# Cross build of the shipped programs: Mach-O x86-64 for macOS 13.0, with
# Zig's clang (scripts/macos/cross.sh fetches it and builds the libraries)
# against Apple's C library, libSystem, libc++ linked in statically, the
# libraries built for the target and linked statically, and the system
# frameworks through stubs of the names we use (scripts/macos/frameworks).
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_SYSTEM_VERSION 22.0)

if(DEFINED ENV{KV_CACHE_DIR})
  set(_kv_cache "$ENV{KV_CACHE_DIR}")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(_kv_cache "$ENV{XDG_CACHE_HOME}/kestrovane")
else()
  set(_kv_cache "$ENV{HOME}/.cache/kestrovane")
endif()
set(_kv_root "${_kv_cache}/macos-x86_64-13.0")
if(NOT EXISTS "${_kv_root}/toolchain.cmake")
  message(FATAL_ERROR "No macOS cross toolchain in ${_kv_root}: run scripts/setup.sh macos-release")
endif()
include("${_kv_root}/toolchain.cmake")

set(CMAKE_C_COMPILER "${KV_MACOS_BIN}/cc")
set(CMAKE_CXX_COMPILER "${KV_MACOS_BIN}/c++")
set(CMAKE_OBJCXX_COMPILER "${KV_MACOS_BIN}/c++")
set(CMAKE_AR "${KV_MACOS_BIN}/ar" CACHE FILEPATH "")
set(CMAKE_RANLIB "${KV_MACOS_BIN}/ranlib" CACHE FILEPATH "")
# Never run by the build (nothing is installed), but looked for.
set(CMAKE_INSTALL_NAME_TOOL "/usr/lib/llvm-14/bin/llvm-install-name-tool" CACHE FILEPATH "")
# No SDK: the compiler carries the C library, the frameworks are ours.
set(CMAKE_OSX_SYSROOT "" CACHE PATH "")
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "")
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "")

# The frameworks' declarations, and their stubs (written by
# scripts/macos/stubs.py into the build folder before configuring).
set(_kv_frameworks "${CMAKE_CURRENT_LIST_DIR}/frameworks")
set(CMAKE_C_FLAGS_INIT "-isystem ${_kv_frameworks}")
set(CMAKE_CXX_FLAGS_INIT "-isystem ${_kv_frameworks}")
set(CMAKE_OBJCXX_FLAGS_INIT "-isystem ${_kv_frameworks}")
if(DEFINED ENV{KV_MACOS_STUBS})
  set(KV_MACOS_STUBS "$ENV{KV_MACOS_STUBS}")
endif()
if(KV_MACOS_STUBS)
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-F${KV_MACOS_STUBS} -L${KV_MACOS_STUBS}")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KV_MACOS_STUBS)

# Libraries and headers come from the target's prefixes only; programs run
# here.
set(CMAKE_FIND_ROOT_PATH ${KV_MACOS_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(Boost_NO_BOOST_CMAKE ON)
foreach(_kv_prefix IN LISTS KV_MACOS_PREFIXES)
  string(APPEND _kv_pkg_config_path "${_kv_prefix}/lib/pkgconfig:")
  if(_kv_prefix MATCHES "/openssl-[^/]*$")
    set(OPENSSL_ROOT_DIR "${_kv_prefix}")
  endif()
endforeach()
set(ENV{PKG_CONFIG_LIBDIR} "${_kv_pkg_config_path}")
set(ENV{PKG_CONFIG_PATH} "")
