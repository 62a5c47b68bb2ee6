# TLS layer: the trust-store probe and the loading of the verify paths, the two
# costs of a context build.
sq_bench(tls_bench ${CMAKE_CURRENT_LIST_DIR}/tls_bench.cpp LIBS sq_tls)
