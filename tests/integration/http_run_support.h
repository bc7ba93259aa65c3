// The run fixture with the releases' sources also served over HTTP by a
// real server, started on first use.
#pragma once

#include <memory>
#include <string>

#include "tests/integration/update_run_support.h"
#include "tests/support/servers.h"

namespace dvx_run {

class HttpRunFixture : public UpdateRunFixture {
   protected:
    // The release's source served over HTTP by a real server.
    void serve_over_http(int release) {
        if (!server_) {
            server_ = std::make_unique<dvx_test::TestHttpServer>();
            dvx_test::HttpServerOptions options;
            options.root = root_.string();
            std::string error;
            ASSERT_TRUE(server_->start(options, &error)) << error;
        }
        set_option("internet-srvs", server_->url("/source" + std::to_string(release)));
    }

    std::unique_ptr<dvx_test::TestHttpServer> server_;
};

}  // namespace dvx_run
