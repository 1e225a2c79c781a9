// A zlib stream's end on every way out of the function that began it.
#pragma once

#include <zlib.h>

// End is inflateEnd or deflateEnd, matching how the stream was initialised.
template <int (*End)(z_streamp)>
struct z_stream_guard {
  z_stream* strm;
  explicit z_stream_guard(z_stream* s) : strm(s) {}
  z_stream_guard(const z_stream_guard&) = delete;
  z_stream_guard& operator=(const z_stream_guard&) = delete;
  ~z_stream_guard() { End(strm); }
};

using inflate_guard = z_stream_guard<inflateEnd>;
using deflate_guard = z_stream_guard<deflateEnd>;
