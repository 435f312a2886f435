// A test fixture with a real store on a fresh temporary directory.
// Header-only: it opens a store::Store, which the support library does not link.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "store/blobs.hpp"
#include "store/store.hpp"
#include "support/files.hpp"
#include "support/harness.hpp"

namespace testing_support {

// The store's data directory is "<root_>/data", so that tests can also place
// files beside it. Each SetUp starts on a new, empty directory and TearDown
// removes it with everything in it, so a test may call both to start over.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = std::make_unique<TempDir>();
    root_ = tmp_->path();
    data_ = root_ + "/data";
    auto s = store::New(data_);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    st_ = *s;
  }
  void TearDown() override {
    st_.reset();
    tmp_.reset();
  }

  // A path below the data directory.
  std::string data(const std::string& rel) const { return data_ + "/" + rel; }
  // Where the store keeps the blob of `digest` ("sha256:<hex>").
  std::string blobFile(const std::string& digest) const {
    return data("blobs/sha256/" + digest.substr(7, 2) + "/" + digest.substr(7));
  }

  // An upload that holds `content` and is not completed; its id ("" when
  // it could not be made).
  std::string openUpload(const std::string& content) {
    auto id = st_->StartUpload();
    EXPECT_TRUE(id.has_value());
    if (!id) return "";
    store::StringReader r(content);
    EXPECT_TRUE(st_->AppendUpload(*id, r).has_value());
    return *id;
  }

  // Stores `content` as a blob through a whole upload; returns its digest.
  std::string putBlob(const std::string& content) {
    std::string id = openUpload(content);
    if (id.empty()) return "";
    std::string d = Sha256Of(content);
    EXPECT_FALSE(st_->FinalizeUpload(id, d));
    return d;
  }

  std::unique_ptr<TempDir> tmp_;
  std::string root_, data_;
  std::shared_ptr<store::Store> st_;
};

}  // namespace testing_support
