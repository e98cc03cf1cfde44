#ifndef QUENDIX_SRC_CORE_PROXY_GURU_TESTS_STREAM_APP_FIXTURE_H_
#define QUENDIX_SRC_CORE_PROXY_GURU_TESTS_STREAM_APP_FIXTURE_H_

#include <functional>
#include <memory>
#include <utility>

#include <gtest/gtest.h>

#include "quendix/src/core/application.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/config/config_manager.h"
#include "quendix/src/core/config/guru_dash_config.h"
#include "quendix/src/core/config/guru_hls_config.h"
#include "quendix/src/core/config/local_static_config.h"
#include "quendix/src/core/config/proxy_config.h"
#include "quendix/src/core/proxy/guru/tests/guru_fixture_helper.h"
#include "quendix/src/core/proxy/proxy_manager.h"

namespace zq {
namespace guru_test {

// The whole library (an Application) with its proxy on a free port, for the
// HLS and DASH session suites: both configurations open a source at the
// first segment and never check speeds. Suites call OpenApp from SetUp and
// CloseApp from TearDown.
class StreamAppFixture : public ::testing::Test {
 protected:
  void OpenApp() {
    saved_ = LocalStaticConfig<ProxyConfig>::Instance();
    LocalStaticConfig<ProxyConfig>::Instance().listen_port_base = 0;
    LocalStaticConfig<ProxyConfig>::Instance().listen_try_count = 1;
    app_ = std::make_unique<Application>();
    ASSERT_EQ(app_->Open(), 0);
    context_ = app_->GetContext();
    ASSERT_NE(context_, nullptr);
    port_ = context_->proxy_manager_->port();
    OnLoop([this] {
      dash_config_ = context_->config_manager_->GetGuruDashConfig("", false);
      dash_config_->enable_preload = false;
      dash_config_->check_speed_interval = 0;
      hls_config_ = context_->config_manager_->GetGuruHlsConfig("", false);
      hls_config_->drip_access_min_criteria = 0;  // open at the first segment
      hls_config_->check_speed_interval = 0;
    });
  }
  void CloseApp() {
    OnLoop([this] {
      hls_config_.reset();
      dash_config_.reset();
    });
    app_->Close();
    app_.reset();
    LocalStaticConfig<ProxyConfig>::Instance() = saved_;
  }

  void OnLoop(std::function<void()> fn) { RunOn(context_->event_base_, std::move(fn)); }

  ProxyConfig saved_;
  std::unique_ptr<Application> app_;
  Context* context_ = nullptr;
  int port_ = 0;
  std::shared_ptr<GuruHlsConfig> hls_config_;
  std::shared_ptr<GuruDashConfig> dash_config_;
};

}  // namespace guru_test
}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_GURU_TESTS_STREAM_APP_FIXTURE_H_
