sq_bench(net_bench net_bench.cpp LIBS sq_net)
