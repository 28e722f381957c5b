# `cmake --install`: the benchmark program, and the allocator as a static
# library with its public header and a package config, so that another
# project can find_package(zolbin) and link zolbin::zb_allocator.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS zolbin_bench RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# One archive (the allocator with its random source and process heap) and
# one header, included as <zolbin/zb_alloc.h>.
install(TARGETS zb_allocator
    EXPORT zolbinTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/allocator/zb_alloc.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zolbin)

set(ZB_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zolbin)
install(EXPORT zolbinTargets NAMESPACE zolbin:: DESTINATION ${ZB_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/zolbinConfig.cmake.in
    ${PROJECT_BINARY_DIR}/zolbinConfig.cmake
    INSTALL_DESTINATION ${ZB_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zolbinConfigVersion.cmake
    COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zolbinConfig.cmake
    ${PROJECT_BINARY_DIR}/zolbinConfigVersion.cmake
    DESTINATION ${ZB_CMAKE_DIR})
