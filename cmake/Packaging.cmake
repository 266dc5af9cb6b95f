# What `cmake --install` installs, in three components:
#
#   tramline   libtramline.so, its headers and the package: Tramline::tramline
#   platform   the host platform layer and its headers: Tramline::veltra_hal, Tramline::veltraalog, Tramline::bndsafe.
#              Leave it out where a real platform supplies these libraries.
#   client     the control client of the examples, an archive, with its headers: Tramline::tramline_client. It speaks
#              through the host platform layer, so it needs the component platform.
include(CMakePackageConfigHelpers)
include(GNUInstallDirs)

set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Tramline)

# To rewrite a run path at install time, CMake would pad it with empty entries, and those mean the working folder.
set_target_properties(tramline veltra_hal veltraalog bndsafe dunxd tallyhub PROPERTIES
    BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH_USE_LINK_PATH ON)

target_include_directories(tramline_headers INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
install(TARGETS tramline tramline_headers EXPORT TramlineTargets LIBRARY COMPONENT tramline)
install(DIRECTORY include/tramline TYPE INCLUDE COMPONENT tramline)
# What a root model speaks.
install(FILES src/proto/dynamic_sched_message.proto DESTINATION ${CMAKE_INSTALL_DATADIR}/tramline COMPONENT tramline)
install(EXPORT TramlineTargets NAMESPACE Tramline:: DESTINATION ${package_dir} COMPONENT tramline)

write_basic_package_version_file(${PROJECT_BINARY_DIR}/TramlineConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES cmake/TramlineConfig.cmake ${PROJECT_BINARY_DIR}/TramlineConfigVersion.cmake
    DESTINATION ${package_dir} COMPONENT tramline)

target_include_directories(platform_headers INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
install(TARGETS veltra_hal veltraalog bndsafe platform_headers EXPORT TramlinePlatformTargets LIBRARY COMPONENT platform)
install(TARGETS dunxd tallyhub LIBRARY COMPONENT platform)
install(DIRECTORY platform/include/veltra TYPE INCLUDE COMPONENT platform)
install(EXPORT TramlinePlatformTargets NAMESPACE Tramline:: DESTINATION ${package_dir} COMPONENT platform)

# Its headers are included as "client/...", from a folder of their own.
target_include_directories(tramline_client PUBLIC $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/tramline_client>)
install(TARGETS tramline_client EXPORT TramlineClientTargets ARCHIVE COMPONENT client)
install(DIRECTORY client DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tramline_client COMPONENT client
    FILES_MATCHING PATTERN "*.h")
install(EXPORT TramlineClientTargets NAMESPACE Tramline:: DESTINATION ${package_dir} COMPONENT client)
