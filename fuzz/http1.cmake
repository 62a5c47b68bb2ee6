# The HTTP/1.1 response head parser and the chunked decoder, fed alone.
sq_fuzzer(http1_head_fuzzer ${CMAKE_CURRENT_LIST_DIR}/head_fuzzer.cpp LIBS sq_http1)
sq_fuzzer(http1_chunk_fuzzer ${CMAKE_CURRENT_LIST_DIR}/chunk_fuzzer.cpp LIBS sq_http1)
