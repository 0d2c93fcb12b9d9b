# install.cmake - what `cmake --install` puts where (GNUInstallDirs), the
# pkg-config files, the CMake package configuration (for the install tree
# and the build tree), the man pages, and the Debian packages that CPack
# makes from the same rules.
#
# Three components, one Debian package each:
#   runtime      the shared libraries (libvesk.so.1, libveskcompat.so.1)  -> libvesk1
#   development  headers, the link names libvesk.so and libveskcompat.so,
#                the static libraries, vesk.pc, vesk-compat.pc, the CMake
#                package, vesk(3)                                         -> libvesk-dev
#   tool         vesktool and vesktool(1)                                 -> vesktool

# --- the libraries and headers ----------------------------------------------
# CMake consumers see vesk::vesk, vesk::vesk_static, vesk::compat and
# vesk::compat_static.
set_target_properties(vesk PROPERTIES EXPORT_NAME vesk)
set_target_properties(vesk_static PROPERTIES EXPORT_NAME vesk_static)
set_target_properties(veskcompat PROPERTIES EXPORT_NAME compat)
set_target_properties(veskcompat_static PROPERTIES EXPORT_NAME compat_static)

install(TARGETS vesk veskcompat EXPORT vesk-targets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(TARGETS vesk_static veskcompat_static EXPORT vesk-targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(FILES include/vesk.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
# ndbm.h and dbm.h are generic names: they get a directory of their own,
# which programs name with -I (vesk-compat.pc, vesk::compat).  They reach
# vesk.h as ../../vesk.h, so the two directories keep this layout.
install(FILES include/vesk/compat/ndbm.h include/vesk/compat/dbm.h include/vesk/compat/vesk_compat.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vesk/compat COMPONENT development)

if(TARGET vesktool)
  install(TARGETS vesktool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
endif()
# CPack strips the executables and shared libraries (CPACK_STRIP_FILES, as
# `cmake --install --strip` does); CMake leaves static archives alone, so a
# stripping install drops their debug information here.
if(NOT WIN32 AND CMAKE_STRIP)
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
    foreach(archive libvesk.a libveskcompat.a)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/\${archive}\")
    endforeach()
  endif()" COMPONENT development)
endif()

# --- man pages and documents --------------------------------------------------
foreach(page vesktool.1 vesk.3 vesk_compat.3)
  configure_file(docs/man/${page}.in ${PROJECT_BINARY_DIR}/man/${page} @ONLY)
endforeach()
if(TARGET vesktool)
  install(FILES ${PROJECT_BINARY_DIR}/man/vesktool.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
endif()
install(FILES ${PROJECT_BINARY_DIR}/man/vesk.3 ${PROJECT_BINARY_DIR}/man/vesk_compat.3
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT development)
# Each call of the compatibility interfaces gets a page of its own name, a
# .so request that man follows to vesk_compat(3): `man dbm_open` finds it.
set(VESK_COMPAT_PAGES dbm_open dbm_close dbm_fetch dbm_store dbm_delete dbm_firstkey dbm_nextkey dbm_dirfno
  dbm_pagfno dbm_rdonly dbm_error dbm_clearerr dbminit fetch store delete dbm_old_delete firstkey nextkey dbmclose)
foreach(call ${VESK_COMPAT_PAGES})
  file(WRITE ${PROJECT_BINARY_DIR}/man/${call}.3 ".so man3/vesk_compat.3\n")
  install(FILES ${PROJECT_BINARY_DIR}/man/${call}.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT development)
endforeach()
install(FILES LICENSE README.md CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)

# --- pkg-config ---------------------------------------------------------------
# The static libraries are C++: a C program linked against them needs the
# C++ runtime, which is what the C++ compiler links beyond the C compiler
# (-lstdc++ -lm with g++).  That goes to Libs.private, for --static.
# The same holds for the static targets of the CMake package, in a
# consumer whose programs are linked as C.
set(cxx_runtime ${CMAKE_CXX_IMPLICIT_LINK_LIBRARIES})
list(REMOVE_DUPLICATES cxx_runtime)
list(REMOVE_ITEM cxx_runtime ${CMAKE_C_IMPLICIT_LINK_LIBRARIES})
target_link_libraries(vesk_static INTERFACE "$<$<LINK_LANGUAGE:C>:${cxx_runtime}>")
list(TRANSFORM cxx_runtime PREPEND -l)
list(JOIN cxx_runtime " " VESK_PC_LIBS_PRIVATE)
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(VESK_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(VESK_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
# The prefix is the one of the installation (`cmake --install --prefix`
# and CPack's staging included), so the files are written when installing:
# configured now with the prefix left as a placeholder, then again by the
# install script.
set(VESK_PC_PREFIX "@VESK_PC_PREFIX@")
foreach(pc vesk vesk-compat)
  configure_file(cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/${pc}.pc.in @ONLY)
  install(CODE "set(VESK_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    configure_file(\"${PROJECT_BINARY_DIR}/pkgconfig/${pc}.pc.in\" \"${PROJECT_BINARY_DIR}/pkgconfig/${pc}.pc\" @ONLY)"
    COMPONENT development)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT development)
endforeach()

# --- the CMake package --------------------------------------------------------
# find_package(vesk) from the install tree (<prefix>/<libdir>/cmake/vesk) or
# from a build tree (-Dvesk_DIR=<build dir>, or the build dir in
# CMAKE_PREFIX_PATH).  The version file accepts requests of the same major
# version.
include(CMakePackageConfigHelpers)
set(VESK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vesk)
configure_file(cmake/vesk-config.cmake.in ${PROJECT_BINARY_DIR}/vesk-config.cmake @ONLY)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vesk-config-version.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(EXPORT vesk-targets NAMESPACE vesk:: FILE vesk-targets.cmake DESTINATION ${VESK_CMAKE_DIR}
  COMPONENT development)
install(FILES ${PROJECT_BINARY_DIR}/vesk-config.cmake ${PROJECT_BINARY_DIR}/vesk-config-version.cmake
  DESTINATION ${VESK_CMAKE_DIR} COMPONENT development)
export(EXPORT vesk-targets NAMESPACE vesk:: FILE ${PROJECT_BINARY_DIR}/vesk-targets.cmake)

# --- the Debian packages ------------------------------------------------------
# `cpack -G DEB` in a build configured for the prefix /usr makes
# libvesk1, libvesk-dev and vesktool (scripts/test-package.sh).  The
# dependencies on the C and C++ runtimes (libc6, libstdc++6, libgcc-s1) are
# computed by dpkg-shlibdeps.
set(CPACK_PACKAGE_NAME vesk)
set(CPACK_PACKAGE_VENDOR "the vesk developers")
set(CPACK_PACKAGE_CONTACT "the vesk developers <devel@vesk.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL runtime development tool)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libvesk1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# A shlibs file, so that programs packaged against libvesk1 depend on it
# (only libvesk1 holds shared libraries), and ldconfig after installing.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvesk-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libc6-dev | libc-dev")
set(CPACK_DEBIAN_TOOL_PACKAGE_NAME vesktool)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION database)

# Each description: the synopsis line, then the long text (with no
# CPACK_PACKAGE_DESCRIPTION_SUMMARY, CPack takes the first line as the
# synopsis).
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "embedded key/value database library (shared libraries)
vesk is an embedded key/value database library with a C interface: one
database per file, keys placed by extendible hashing, whole-file locks (one
writer or many readers) and a rollback journal that makes each update
atomic across a crash. This package holds the shared libraries: libvesk
(the native vesk_* interface) and libveskcompat (the ndbm-style and old dbm
interfaces).")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "embedded key/value database library (development files)
vesk is an embedded key/value database library with a C interface. This
package holds the header vesk.h, the drop-in headers ndbm.h and dbm.h in
/usr/include/vesk/compat, the static libraries, the pkg-config files vesk
and vesk-compat, the CMake package (find_package(vesk): vesk::vesk,
vesk::compat and their static variants) and the manual page vesk(3).")
set(CPACK_DEBIAN_TOOL_DESCRIPTION "command-line tool for vesk database files
vesktool creates, queries, dumps, loads, verifies and rebuilds the database
files of vesk, an embedded key/value database library.")

include(CPack)
cpack_add_component(runtime DISPLAY_NAME "shared libraries")
cpack_add_component(development DISPLAY_NAME "development files" DEPENDS runtime)
cpack_add_component(tool DISPLAY_NAME "vesktool")
