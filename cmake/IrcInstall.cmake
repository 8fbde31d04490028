# Installation: headers, the library, irc-notify, a CMake package (irc::irc)
# and a pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(IRC_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/irc CACHE STRING "Where ircConfig.cmake goes")

set_target_properties(irc PROPERTIES EXPORT_NAME irc)
install(TARGETS irc EXPORT ircTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/irc DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.hpp")
install(TARGETS irc-notify RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The public header connection.hpp includes <fmt/printf.h>: consumers need
# fmt's include directories, so fmt::fmt is an interface dependency of the
# installed target (the build tree links it privately).
target_link_libraries(irc INTERFACE $<INSTALL_INTERFACE:fmt::fmt>)

install(EXPORT ircTargets NAMESPACE irc:: FILE ircTargets.cmake DESTINATION ${IRC_INSTALL_CMAKEDIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/ircConfig.cmake.in
  ${PROJECT_BINARY_DIR}/ircConfig.cmake INSTALL_DESTINATION ${IRC_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ircConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ircConfig.cmake ${PROJECT_BINARY_DIR}/ircConfigVersion.cmake
  DESTINATION ${IRC_INSTALL_CMAKEDIR})

# pkg-config: a static library needs its private dependencies too. The
# prefix is found from the file's own place, so `cmake --install --prefix`
# elsewhere than the configured prefix still yields a correct file.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(IRC_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH IRC_PC_UP "/irc-prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/irc-prefix")
  string(REGEX REPLACE "/$" "" IRC_PC_UP "${IRC_PC_UP}")
  set(IRC_PC_PREFIX "\${pcfiledir}/${IRC_PC_UP}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(IRC_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  set(IRC_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(IRC_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(IRC_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
# fmt is needed by the public header; OpenSSL and the thread library only
# to link (a static libirc carries them as private dependencies).
set(IRC_PC_REQUIRES "fmt")
set(IRC_PC_REQUIRES_PRIVATE "openssl >= 3")
set(IRC_PC_LIBS_PRIVATE "-pthread")
configure_file(${PROJECT_SOURCE_DIR}/cmake/irc.pc.in ${PROJECT_BINARY_DIR}/irc.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/irc.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
