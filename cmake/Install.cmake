# What `cmake --install` puts under a prefix: programs, libraries, headers and the shared data, laid out like the build
# folder, so that the tree runs from wherever it lies. Other CMake projects find the core library with
# find_package(tarnwick) and link tarnwick::tarnwick.

include(CMakePackageConfigHelpers)

foreach(program IN ITEMS Plumora assistant plumora-camera plumora-account-service make_avatar)
    if(TARGET ${program})
        install(TARGETS ${program} RUNTIME DESTINATION bin)
    endif()
endforeach()
foreach(library IN ITEMS VendrillTarnwick Core)
    if(TARGET ${library})
        install(TARGETS ${library} LIBRARY DESTINATION lib)
    endif()
endforeach()
# The lip-sync library is loaded at run time from beside the programs.
if(TARGET OVRLipSync)
    install(TARGETS OVRLipSync LIBRARY DESTINATION bin)
endif()

target_include_directories(tarnwick INTERFACE "$<INSTALL_INTERFACE:include>")
install(TARGETS tarnwick EXPORT tarnwickTargets LIBRARY DESTINATION lib)
install(DIRECTORY "${PROJECT_SOURCE_DIR}/core/modules/tarnwick/include/tarnwick" DESTINATION include)
install(EXPORT tarnwickTargets NAMESPACE tarnwick:: DESTINATION lib/cmake/tarnwick)
configure_package_config_file("${PROJECT_SOURCE_DIR}/cmake/tarnwickConfig.cmake.in"
                              "${PROJECT_BINARY_DIR}/cmake/tarnwickConfig.cmake" INSTALL_DESTINATION lib/cmake/tarnwick)
write_basic_package_version_file("${PROJECT_BINARY_DIR}/cmake/tarnwickConfigVersion.cmake"
                                 COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/cmake/tarnwickConfig.cmake" "${PROJECT_BINARY_DIR}/cmake/tarnwickConfigVersion.cmake"
        DESTINATION lib/cmake/tarnwick)

# The resource builder's lists of what each of its programs stored stay in the build folder.
install(DIRECTORY "${PLUMORA_SHARE_DIR}/" DESTINATION share/plumora USE_SOURCE_PERMISSIONS PATTERN ".stored" EXCLUDE)

# The user's services of the virtual camera, pointing at the installed programs. With a prefix that the user's
# service manager searches (/usr, /usr/local) enabling them is enough; elsewhere they are linked in first.
foreach(unit IN LISTS PLUMORA_UNITS)
    set(template "${PROJECT_SOURCE_DIR}/platform/camera_plugin/systemd/${unit}.in")
    install(CODE "
        file(READ \"${template}\" unit)
        string(REPLACE \"@PLUMORA_BIN_DIR@\" \"\${CMAKE_INSTALL_PREFIX}/bin\" unit \"\${unit}\")
        set(target \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/user/${unit}\")
        message(STATUS \"Installing: \${target}\")
        file(WRITE \"\${target}\" \"\${unit}\")
    ")
endforeach()
