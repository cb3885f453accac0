# The gateway plug-in's Modbus master code (TXB_GW_Main) and its copy of the
# shared CRC-16 source as position-independent static libraries, which the
# plug-in, the unit tests of tests/modbus and the fuzz target link; and the
# plug-in itself, Protocol/Drivers/TXB_GWY/TXB_GWY.so in the build tree, on the
# driver-framework layer's scan master. None of it goes into the agent module.
add_library(txb_gw_crc STATIC ${CMAKE_SOURCE_DIR}/Common/TXB_GW/SRC/TXB_GW_Shared.cpp)
add_library(txb_gw_core STATIC ${CMAKE_SOURCE_DIR}/Common/TXB_GW/SRC/TXB_GW_Main.cpp)
foreach(lib txb_gw_crc txb_gw_core)
  target_include_directories(${lib} PUBLIC ${CMAKE_SOURCE_DIR})
  set_target_properties(${lib} PROPERTIES POSITION_INDEPENDENT_CODE ON
                        CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_compile_options(${lib} PRIVATE -fno-exceptions -fno-rtti)
  target_link_libraries(${lib} PRIVATE brv_warnings)
endforeach()
target_link_libraries(txb_gw_core PUBLIC txb_gw_crc)

if(NOT TARGET brv_test_libs_modbus)
  add_library(brv_test_libs_modbus INTERFACE)
endif()
target_link_libraries(brv_test_libs_modbus INTERFACE txb_gw_core)
if(NOT TARGET brv_fuzz_libs_modbus_master_fuzz)
  add_library(brv_fuzz_libs_modbus_master_fuzz INTERFACE)
endif()
target_link_libraries(brv_fuzz_libs_modbus_master_fuzz INTERFACE txb_gw_core)
# The host-line target runs a gateway base of its own on the layer (resolved later, as above).
if(NOT TARGET brv_fuzz_libs_modbus_gateway_fuzz)
  add_library(brv_fuzz_libs_modbus_gateway_fuzz INTERFACE)
endif()
target_sources(brv_fuzz_libs_modbus_gateway_fuzz INTERFACE
               ${CMAKE_SOURCE_DIR}/BaseClasses/GatewayBase/SRC/GatewayBase.cpp)
target_link_libraries(brv_fuzz_libs_modbus_gateway_fuzz INTERFACE txb_gw_core drvfw)

# The plug-in needs the layer and the editor services, whose targets exist only
# after the other fragments and the layer's folder: a deferred call.
function(brv_add_txb_gwy_plugin)
  if(NOT TARGET drvfw OR NOT TARGET txb_gwy_ed)
    return()
  endif()
  add_library(TXB_GWY SHARED
              ${CMAKE_SOURCE_DIR}/Protocol/Drivers/TXB_GWY/src/TXB_GWY_Main.cpp
              ${CMAKE_SOURCE_DIR}/BaseClasses/GatewayBase/SRC/GatewayBase.cpp)
  target_link_libraries(TXB_GWY PRIVATE txb_gw_core txb_gwy_ed drvfw brv_warnings)
  set_target_properties(TXB_GWY PROPERTIES PREFIX "" OUTPUT_NAME TXB_GWY
                        LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/Protocol/Drivers/TXB_GWY
                        CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  if(NOT BRV_FUZZ)
    target_link_options(TXB_GWY PRIVATE -Wl,--no-undefined)
  endif()
  # The plug-in's own tests load it from the build tree.
  foreach(t modbus_gateway_plugin_test modbus_gateway_base_test)
    if(TARGET ${t})
      add_dependencies(${t} TXB_GWY)
    endif()
  endforeach()
  # The gateway tests look at the driver through the base class (or derive from it); with the
  # class in the test program too, the sanitizers' type checks find its type information.
  foreach(t modbus_gateway_base_test modbus_gateway_save_test)
    if(TARGET ${t})
      target_sources(${t} PRIVATE ${CMAKE_SOURCE_DIR}/BaseClasses/GatewayBase/SRC/GatewayBase.cpp)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER CALL brv_add_txb_gwy_plugin)
