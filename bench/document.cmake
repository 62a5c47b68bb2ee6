sq_bench(document_bench document_bench.cpp LIBS sq_document)
