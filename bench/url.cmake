sq_bench(url_bench url_bench.cpp LIBS sq_url)
