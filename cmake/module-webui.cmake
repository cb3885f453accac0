# The web UI's built-in files: webui/files/ becomes a table in a generated
# source of the agent module, made again whenever a file, the list or the
# generator changes.
find_program(BRV_WEBUI_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT BRV_WEBUI_PYTHON)
  find_program(BRV_WEBUI_PYTHON NAMES python3 REQUIRED)
endif()

set(BRV_WEBUI_MANIFEST ${CMAKE_SOURCE_DIR}/webui/tools/builtin_files.txt)
set(BRV_WEBUI_GENERATOR ${CMAKE_SOURCE_DIR}/webui/tools/make_builtin_files.py)
set(BRV_WEBUI_TABLE ${CMAKE_BINARY_DIR}/generated/webui_builtin_files.cpp)
# A new name in the list changes the inputs of the rule: configure again.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${BRV_WEBUI_MANIFEST})

file(STRINGS ${BRV_WEBUI_MANIFEST} brv_webui_lines REGEX "^[^#].*[^ ]")
set(BRV_WEBUI_FILES "")
foreach(line IN LISTS brv_webui_lines)
  string(REGEX MATCH "^[^ ]+" name "${line}")
  if(name)
    list(APPEND BRV_WEBUI_FILES ${CMAKE_SOURCE_DIR}/webui/files/${name})
  endif()
endforeach()

file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/generated)
add_custom_command(
  OUTPUT ${BRV_WEBUI_TABLE}
  COMMAND ${BRV_WEBUI_PYTHON} ${BRV_WEBUI_GENERATOR} ${BRV_WEBUI_MANIFEST}
          ${CMAKE_SOURCE_DIR}/webui/files ${BRV_WEBUI_TABLE}
  DEPENDS ${BRV_WEBUI_GENERATOR} ${BRV_WEBUI_MANIFEST} ${BRV_WEBUI_FILES}
  COMMENT "Generating the web UI's built-in file table"
  VERBATIM)
list(APPEND BRV_MODULE_SOURCES ${BRV_WEBUI_TABLE})
