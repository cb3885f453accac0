# The Modbus plug-ins' real-peer programs: a libmodbus master for the acceptance tests
# (tests/modbus/mb_client.cpp), a libmodbus RTU slave with a known mapping for the gateway's
# tests and benchmark (tests/peers/plc_rtu_server.cpp) and, for the benchmarks, a libmodbus
# reference server and a lock-step load generator (bench/mb_*.cpp). Built only for the build machine itself and only
# where Debian's libmodbus-dev is installed; nothing of ours links libmodbus.
if(NOT CMAKE_CROSSCOMPILING AND NOT BRV_FUZZ)
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(BRV_LIBMODBUS QUIET IMPORTED_TARGET libmodbus)
  endif()
  if(BRV_LIBMODBUS_FOUND)
    if(BRV_TESTS)
      add_executable(mb-client ${CMAKE_SOURCE_DIR}/tests/modbus/mb_client.cpp)
      target_link_libraries(mb-client PRIVATE PkgConfig::BRV_LIBMODBUS brv_warnings)
    endif()
    if(BRV_TESTS OR BRV_BENCH)
      # The PLC that the gateway's scan tests and its benchmark poll.
      add_executable(plc-rtu-server ${CMAKE_SOURCE_DIR}/tests/peers/plc_rtu_server.cpp)
      target_link_libraries(plc-rtu-server PRIVATE PkgConfig::BRV_LIBMODBUS brv_warnings)
    endif()
    if(BRV_BENCH)
      foreach(prog mb_ref_server mb_load)
        string(REPLACE "_" "-" exe ${prog})
        add_executable(${exe} ${CMAKE_SOURCE_DIR}/bench/${prog}.cpp)
        target_link_libraries(${exe} PRIVATE PkgConfig::BRV_LIBMODBUS brv_warnings Threads::Threads)
      endforeach()
    endif()
  else()
    message(STATUS "libmodbus not found: the Modbus peer programs are not built")
  endif()
endif()
