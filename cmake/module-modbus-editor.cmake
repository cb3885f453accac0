# The editor services of both Modbus plug-ins as position-independent static
# libraries: txb_gw_ed_common (the helper source both plug-ins compile in),
# txb_gwy_ed (the gateway's; the gateway plug-in and its scan master link it)
# and txb_resp_ed (the slave's). The unit tests of tests/modbus, mbedit's tests
# and the fuzz target link them too. None of it goes into the agent module.
foreach(lib txb_gw_ed_common txb_gwy_ed txb_resp_ed)
  if(lib STREQUAL "txb_gw_ed_common")
    add_library(${lib} STATIC ${CMAKE_SOURCE_DIR}/Common/TXB_GW/SRC/TXB_GW_ED.cpp)
  elseif(lib STREQUAL "txb_gwy_ed")
    add_library(${lib} STATIC ${CMAKE_SOURCE_DIR}/Protocol/Drivers/TXB_GWY/src/TXB_GWY_ED.cpp)
  else()
    add_library(${lib} STATIC ${CMAKE_SOURCE_DIR}/slave_driver/TXB_RESP_ED.cpp)
  endif()
  target_include_directories(${lib} PUBLIC ${CMAKE_SOURCE_DIR})
  set_target_properties(${lib} PROPERTIES POSITION_INDEPENDENT_CODE ON
                        CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_compile_options(${lib} PRIVATE -fno-exceptions -fno-rtti)
  target_link_libraries(${lib} PRIVATE brv_warnings)
endforeach()
# The value reader of setting texts (osUTutoi) comes from the driver-framework
# layer, whose folder is added after these fragments; the name resolves then.
target_link_libraries(txb_gwy_ed PUBLIC txb_gw_ed_common drvfw)
target_link_libraries(txb_resp_ed PUBLIC txb_gw_ed_common drvfw)

if(NOT TARGET brv_test_libs_modbus)
  add_library(brv_test_libs_modbus INTERFACE)
endif()
target_link_libraries(brv_test_libs_modbus INTERFACE txb_gwy_ed txb_resp_ed)
if(NOT TARGET brv_fuzz_libs_modbus_editor_fuzz)
  add_library(brv_fuzz_libs_modbus_editor_fuzz INTERFACE)
endif()
target_link_libraries(brv_fuzz_libs_modbus_editor_fuzz INTERFACE txb_gwy_ed txb_resp_ed)

# mbedit (host/mbedit.cpp): loads a plug-in through its factory and calls its
# editor services. Not in the fuzz build, like mbhost.
function(brv_add_mbedit)
  if(NOT TARGET drvfw OR BRV_FUZZ)
    return()
  endif()
  add_executable(mbedit ${CMAKE_SOURCE_DIR}/host/mbedit.cpp)
  target_link_libraries(mbedit PRIVATE drvfw brv_warnings ${CMAKE_DL_LIBS})
  set_target_properties(mbedit PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/host)
  # Its tests load both plug-ins from the build tree; their deferred calls make
  # them under the same conditions as this one.
  add_dependencies(mbedit TXB_RESP TXB_GWY)
endfunction()
cmake_language(DEFER CALL brv_add_mbedit)
