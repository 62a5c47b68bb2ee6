sq_fuzzer(document_fuzzer document_fuzzer.cpp LIBS sq_document)
