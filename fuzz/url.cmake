sq_fuzzer(url_fuzzer url_fuzzer.cpp LIBS sq_url)
