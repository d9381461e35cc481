"""The report's outputs, one module each: text tables (text), CSV (csvfile),
JSON (jsonfile), Google Benchmark's JSON (gbench) and gnuplot's plots
(gnuplot); files writes a sweep's, which are all of them."""
