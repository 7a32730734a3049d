# SPDX-License-Identifier: MIT
# Debian packages from `cmake --build --preset release --target package`:
# libzembra0 (the shared library), libzembra-dev (headers, the .so link, the
# static library, .pc, CMake package, section 3 pages), zembra-tar and, with
# ZEMBRA_INSTALL_PYTHON, python3-zembra (the module, for Debian's python3).
set(zembra_deb_dir ${PROJECT_SOURCE_DIR}/packaging/debian)
set(zembra_deb_build ${PROJECT_BINARY_DIR}/packaging)
find_program(ZEMBRA_GZIP gzip REQUIRED)

# The runtime package's symbols file, from the version script: every
# function with the release that added it.
file(STRINGS ${PROJECT_SOURCE_DIR}/lib/zembra.map map_lines)
set(symbols "libzembra.so.${PROJECT_VERSION_MAJOR} libzembra0 #MINVER#\n")
foreach(line IN LISTS map_lines)
  if(line MATCHES "^(ZEMBRA_([0-9]+)\\.([0-9]+)) {")
    set(node ${CMAKE_MATCH_1})
    set(since "${CMAKE_MATCH_2}.${CMAKE_MATCH_3}.0")
    string(APPEND symbols " ${node}@${node} ${since}\n")
  elseif(line MATCHES "^    (zembra_[a-z0-9_]+);")
    string(APPEND symbols " ${CMAKE_MATCH_1}@${node} ${since}\n")
  endif()
endforeach()
file(WRITE ${zembra_deb_build}/runtime/symbols "${symbols}")
file(WRITE ${zembra_deb_build}/runtime/shlibs
     "libzembra ${PROJECT_VERSION_MAJOR} libzembra0 (>= ${PROJECT_VERSION})\n")
file(COPY ${zembra_deb_dir}/triggers DESTINATION ${zembra_deb_build}/runtime)

# Each package carries the copyright and a changelog in its doc directory
# (changelog.gz: the packages are native, their version has no revision).
foreach(pair runtime:libzembra0 dev:libzembra-dev tar:zembra-tar python:python3-zembra)
  string(REPLACE ":" ";" pair ${pair})
  list(GET pair 0 component)
  list(GET pair 1 package)
  if(component STREQUAL "tar" AND NOT TARGET zembra-tar)
    continue()
  endif()
  if(component STREQUAL "python" AND NOT ZEMBRA_INSTALL_PYTHON)
    continue()
  endif()
  file(READ ${zembra_deb_dir}/changelog.in changelog)
  string(REPLACE "@PACKAGE@" ${package} changelog "${changelog}")
  file(WRITE ${zembra_deb_build}/${package}/changelog "${changelog}")
  execute_process(COMMAND ${ZEMBRA_GZIP} -9 -n -f ${zembra_deb_build}/${package}/changelog)
  install(FILES ${zembra_deb_dir}/copyright ${zembra_deb_build}/${package}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zembra)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "the zembra authors <maintainers@zembra.invalid>")
set(CPACK_PACKAGE_VENDOR "the zembra authors")
# Each package's description starts with its own summary line; CPack puts
# the project's summary before it unless this is its default value.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
if(TARGET zembra-tar)
  list(APPEND CPACK_COMPONENTS_ALL tar)
endif()
if(ZEMBRA_INSTALL_PYTHON)
  list(APPEND CPACK_COMPONENTS_ALL python)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://zembra.invalid/")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libzembra0)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The archive code is C++ inside: the library needs its runtime, and the
# compression libraries, Debian 12's.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS
    "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1 (>= 3.0), libbz2-1.0, liblzma5 (>= 5.4), libzstd1 (>= 1.5), zlib1g (>= 1:1.2.13)")
# shlibs and symbols written here, and the ldconfig trigger instead of the
# maintainer scripts CPack would generate.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
    "${zembra_deb_build}/runtime/shlibs;${zembra_deb_build}/runtime/symbols;${zembra_deb_build}/runtime/triggers")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "sparse maps of archive entries - shared library
zembra keeps the sparse map of an archive entry record: the ordered
(offset, length) stretches of a member's data that are present, for files
with holes. It scans a file's holes and reads and writes the sparse
encodings that GNU tar uses, refusing maps that overlap, descend or pass
the member's size, and reads whole tar archives, every number and map
checked.

This package holds the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libzembra-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# The static library needs the compression libraries' own static ones.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
    "libzembra0 (= ${PROJECT_VERSION}), libbz2-dev, liblzma-dev, libzstd-dev, zlib1g-dev")
set(CPACK_DEBIAN_DEV_DESCRIPTION
    "sparse maps of archive entries - development files
zembra keeps the sparse map of an archive entry record: the ordered
(offset, length) stretches of a member's data that are present, for files
with holes.

This package holds the C headers (with C++ helpers), the static library,
the pkg-config file, the CMake package and the section 3 manual pages.")

set(CPACK_DEBIAN_TAR_PACKAGE_NAME zembra-tar)
set(CPACK_DEBIAN_TAR_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TAR_PACKAGE_DEPENDS
    "libzembra0 (= ${PROJECT_VERSION}), libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1 (>= 3.0)")
set(CPACK_DEBIAN_TAR_DESCRIPTION
    "tar program that stores and restores sparse files exactly
zembra-tar writes POSIX pax archives in which a file with holes is a GNU
sparse 1.0 member holding only its data, and extracts sparse members
without writing their holes. It reads ustar, pax, old GNU and all four GNU
sparse encodings, checks every number, record and map, and never writes
through a symbolic link or outside the target directory.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-zembra)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
# Pure Python: the one architecture-bound part is the library it loads.
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "libzembra0 (= ${PROJECT_VERSION}), python3")
# Bytecode made at install and removed before removal, as Debian's other
# Python packages do: an import as root then leaves nothing dpkg does not know.
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
    "${zembra_deb_dir}/python/postinst;${zembra_deb_dir}/python/prerm")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION
    "sparse maps of archive entries - Python 3 module
zembra keeps the sparse map of an archive entry record: the ordered
(offset, length) stretches of a member's data that are present, for files
with holes.

This package holds the zembra module for Python 3, which reads, writes and
safely extracts tar archives through the shared library: each member's
fields, its sparse map, and its data as stored pieces or with the holes as
zeros; files stored with their holes left out; extraction that never leaves
its target directory.")

include(CPack)
