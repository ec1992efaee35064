# Spinners, buttons, indicators, dialogs and small widgets
target_sources(juvui_gui PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/spinner.h
  ${CMAKE_CURRENT_LIST_DIR}/spinner.cpp
  ${CMAKE_CURRENT_LIST_DIR}/button.h
  ${CMAKE_CURRENT_LIST_DIR}/button.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dialog.h
  ${CMAKE_CURRENT_LIST_DIR}/dialog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/editbox.h
  ${CMAKE_CURRENT_LIST_DIR}/editbox.cpp
  ${CMAKE_CURRENT_LIST_DIR}/icons.h
  ${CMAKE_CURRENT_LIST_DIR}/icons.cpp
  ${CMAKE_CURRENT_LIST_DIR}/line.h
  ${CMAKE_CURRENT_LIST_DIR}/line.cpp
)
