# The in-tree test server (tests/servers/httpd.py) with Nagle's algorithm off,
# as production web servers run: on a kept-alive connection it then answers
# each request at once instead of holding the body back until the client's
# delayed acknowledgement (40 ms), a wait that would swamp every benchmark of
# many small files. Same arguments and port announcement as httpd.py.
import os
import sys

sys.path.insert(
    0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "servers"))
import httpd  # noqa: E402

httpd.Handler.disable_nagle_algorithm = True
httpd.main()
