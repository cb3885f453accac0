# The Modbus slave plug-in: its protocol core (with the CRC-16 source shared
# with the gateway plug-in) as a position-independent static library, which the
# plug-in, the unit tests in tests/modbus/slave_*_test.cpp and the fuzz target
# link. None of it goes into the agent module.
add_library(txb_resp_core STATIC
            ${CMAKE_SOURCE_DIR}/slave_driver/TXB_RESP_Core.cpp
            ${CMAKE_SOURCE_DIR}/Common/TXB_GW/SRC/TXB_GW_Shared.cpp)
target_include_directories(txb_resp_core PUBLIC ${CMAKE_SOURCE_DIR})
set_target_properties(txb_resp_core PROPERTIES POSITION_INDEPENDENT_CODE ON
                      CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
target_compile_options(txb_resp_core PRIVATE -fno-exceptions -fno-rtti)
target_link_libraries(txb_resp_core PRIVATE brv_warnings)

# The tests of tests/modbus and the fuzz target get the core through the
# top-level loops' per-folder and per-target interface libraries.
if(NOT TARGET brv_test_libs_modbus)
  add_library(brv_test_libs_modbus INTERFACE)
endif()
target_link_libraries(brv_test_libs_modbus INTERFACE txb_resp_core)
if(NOT TARGET brv_fuzz_libs_modbus_slave_fuzz)
  add_library(brv_fuzz_libs_modbus_slave_fuzz INTERFACE)
endif()
target_link_libraries(brv_fuzz_libs_modbus_slave_fuzz INTERFACE txb_resp_core)

# The plug-in itself, slave_driver/TXB_RESP.so in the build tree: hidden
# visibility, only the factories exported. It needs the driver-framework layer,
# whose folder is added after these fragments, hence the deferred call.
function(brv_add_txb_resp_plugin)
  if(NOT TARGET drvfw)
    return()
  endif()
  add_library(TXB_RESP SHARED ${CMAKE_SOURCE_DIR}/slave_driver/TXB_RESP_Main.cpp)
  target_link_libraries(TXB_RESP PRIVATE txb_resp_core txb_resp_ed drvfw brv_warnings)
  set_target_properties(TXB_RESP PROPERTIES PREFIX "" OUTPUT_NAME TXB_RESP
                        LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/slave_driver
                        CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  if(NOT BRV_FUZZ)
    # Clang's sanitizer runtimes resolve only at load time, so not in the fuzz build.
    target_link_options(TXB_RESP PRIVATE -Wl,--no-undefined)
  endif()
  # The plug-in's own test loads it from the build tree.
  if(TARGET modbus_slave_plugin_test)
    add_dependencies(modbus_slave_plugin_test TXB_RESP)
  endif()
endfunction()
cmake_language(DEFER CALL brv_add_txb_resp_plugin)
