// Beast's compiled parts (HTTP parser tables, WebSocket framing helpers,
// deflate), built once here instead of inline in every file that uses them.
#include <boost/beast/src.hpp>
