sq_bench(http1_bench ${CMAKE_CURRENT_LIST_DIR}/http1_bench.cpp LIBS sq_http1)
