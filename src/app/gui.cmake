# Driver dialog inputs (widgets)
target_sources(juvui_gui PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/GRMtools.cpp
)
