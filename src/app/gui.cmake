# Driver dialog inputs (widgets)
target_sources(juvui_gui PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/GRMtools.cpp
)
# Choosing the factory mode's wavemeter (discoverer, command line or setting)
target_sources(juvui_gui PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/qnt_connect.h
  ${CMAKE_CURRENT_LIST_DIR}/qnt_connect.cpp
)
