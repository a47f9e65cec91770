// The owned texts of records and settings: app_text_dup and app_str_set.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "libpal/tframe/app_frame.h"

namespace {

TEST(AppText, CopyTakesExactlyTheViewAndEndsIt) {
    const std::string whole = "alpha beta";
    struct row {
        std::string_view view;
        std::string want;
    };
    const row rows[] = {
        {std::string_view(whole).substr(0, 5), "alpha"},  // a view inside a longer text
        {std::string_view(whole), whole},
        {std::string_view(), ""},
        {std::string_view("a\0b", 3), std::string("a\0b", 3)},  // bytes after a zero byte are kept
    };
    for (const row& r : rows) {
        char* copy = app_text_dup(r.view);
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(std::string(copy, r.view.size()), r.want);
        EXPECT_EQ(copy[r.view.size()], '\0');
        EXPECT_NE(copy, r.view.data());
        delete[] copy;
    }
}

TEST(AppText, SetReplacesTheOwnedCopy) {
    char* text = nullptr;
    std::string src = "first";
    ASSERT_EQ(app_str_set(&text, src.c_str()), 0);
    src[0] = 'X';  // the copy is independent of its source
    EXPECT_STREQ(text, "first");
    ASSERT_EQ(app_str_set(&text, "second"), 0);
    EXPECT_STREQ(text, "second");
    ASSERT_EQ(app_str_set(&text, nullptr), 0);
    EXPECT_EQ(text, nullptr);
}

}  // namespace
