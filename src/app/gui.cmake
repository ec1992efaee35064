# Driver dialog inputs (widgets)
target_sources(juvui_gui PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/GRMtools.cpp
)
# Choosing the factory mode's wavemeter (discoverer, command line or setting)
target_sources(juvui_gui PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/qnt_connect.h
  ${CMAKE_CURRENT_LIST_DIR}/qnt_connect.cpp
)
# Factory settings panel
target_sources(juvui_gui PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/kpx_factory_settings.h
  ${CMAKE_CURRENT_LIST_DIR}/kpx_factory_settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kpx_factory_settings_boxes.h
  ${CMAKE_CURRENT_LIST_DIR}/kpx_factory_settings_boxes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kpx_factory_settings_plots.h
  ${CMAKE_CURRENT_LIST_DIR}/kpx_factory_settings_plots.cpp
)
