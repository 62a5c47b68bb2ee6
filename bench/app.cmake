# The amount conversion and the price line.
sq_bench(app_amount_bench ${CMAKE_CURRENT_LIST_DIR}/app_amount_bench.cpp LIBS sq_app)
