// The shop's branding: every text that tells the customer whom to trust names the shop that
// installed the sentry. Read from "brand.json" over built-in defaults, once per process.
#pragma once

#include <string>
#include <string_view>

#include "trellax/layout.h"

namespace trellax {

struct BrandConfig {
  std::string ShopName;
  std::string PhoneNumber;
  std::string PhonePrompt;
  std::string SupportEmail;
  std::string Website;
  std::string AlertTitle;
  std::string SubHeader;
  std::string AlertMessage;
  std::string TechnicianNote;
};

// The nine built-in defaults (the contact defaults are build settings).
BrandConfig DefaultBrandConfig();

// The defaults with every non-empty field of the document applied; the defaults alone when the
// document breaks any rule of the reader.
BrandConfig BrandConfigFromJson(std::string_view document);

// Reads brand.json from its configuration place; never fails, reports nothing.
BrandConfig LoadBrandConfig(const Layout& layout);

}  // namespace trellax
