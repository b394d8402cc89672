-- wrk script: ask for one 64 KiB range of the benchmark file (ROUTE=/api/file WRK_SCRIPT=bench/http_range.lua)
wrk.headers["Range"] = "bytes=1048576-1114111"
