# Plot widgets, logger plots and the date axis (QCustomPlot)
target_sources(juvui_gui PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/graphs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/view_range_menu.cpp
  ${CMAKE_CURRENT_LIST_DIR}/view_box.cpp
  ${CMAKE_CURRENT_LIST_DIR}/graph_region.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DateAxisItem.cpp
  ${CMAKE_CURRENT_LIST_DIR}/logger_plots.cpp
)
