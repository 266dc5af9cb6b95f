# find_package(Tramline) gives Tramline::tramline. Where the host platform layer is installed, it also gives
# Tramline::veltra_hal, Tramline::veltraalog and Tramline::bndsafe; COMPONENTS platform insists on those. Where the
# control client is installed beside that layer, it gives Tramline::tramline_client; COMPONENTS client insists on it.
include(CMakeFindDependencyMacro)
include(${CMAKE_CURRENT_LIST_DIR}/TramlinePlatformTargets.cmake OPTIONAL RESULT_VARIABLE Tramline_platform_FOUND)
include(${CMAKE_CURRENT_LIST_DIR}/TramlineTargets.cmake RESULT_VARIABLE Tramline_tramline_FOUND)
set(Tramline_client_FOUND FALSE)
if(Tramline_platform_FOUND AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/TramlineClientTargets.cmake)
    find_dependency(Threads)
    include(${CMAKE_CURRENT_LIST_DIR}/TramlineClientTargets.cmake RESULT_VARIABLE Tramline_client_FOUND)
endif()

foreach(Tramline_component IN LISTS Tramline_FIND_COMPONENTS)
    if(Tramline_FIND_REQUIRED_${Tramline_component} AND NOT Tramline_${Tramline_component}_FOUND)
        set(Tramline_FOUND FALSE)
        set(Tramline_NOT_FOUND_MESSAGE "The component ${Tramline_component} is not installed.")
    endif()
endforeach()
