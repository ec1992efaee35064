# UI helpers of the widgets toolkit
target_sources(juvui_gui PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/juvui.h
  ${CMAKE_CURRENT_LIST_DIR}/juvui.cpp
  ${CMAKE_CURRENT_LIST_DIR}/juvui_events.h
  ${CMAKE_CURRENT_LIST_DIR}/juvui_events.cpp
  ${CMAKE_CURRENT_LIST_DIR}/juvui_files.h
  ${CMAKE_CURRENT_LIST_DIR}/juvui_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/juvui_guard.h
  ${CMAKE_CURRENT_LIST_DIR}/juvui_guard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/juvui_msgbox.h
  ${CMAKE_CURRENT_LIST_DIR}/juvui_msgbox.cpp
  ${CMAKE_CURRENT_LIST_DIR}/juvui_testing.h
)
target_sources(juvui_gui PRIVATE ${CMAKE_CURRENT_LIST_DIR}/utils.h ${CMAKE_CURRENT_LIST_DIR}/utils.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stop_signals.h ${CMAKE_CURRENT_LIST_DIR}/stop_signals.cpp)
