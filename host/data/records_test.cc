#include "data/records.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "data/file_output.h"

namespace host {
namespace {

// Null and the empty text are two values in CSV (an unquoted empty field / "") and in
// JSON (null / ""), and come back as they went.
TEST(RecordsForms, NullAndTheEmptyTextStayApartBothWays) {
    const Records records{{"ORDERNO", "NOTE", "QTY"},
                          {{"SO1", std::nullopt, ""},
                           {"SO2", "", std::nullopt},
                           {"", "a,\"b\"\r\nc", " "},
                           {std::nullopt, std::nullopt, std::nullopt}}};
    const std::string csv = to_csv(records);
    EXPECT_EQ(
        csv, "ORDERNO,NOTE,QTY\r\nSO1,,\"\"\r\nSO2,\"\",\r\n\"\",\"a,\"\"b\"\"\r\nc\", \r\n,,\r\n");
    const Records back = parse_csv(csv, "orders.csv");
    EXPECT_EQ(back.columns, records.columns);
    EXPECT_EQ(back.rows, records.rows);

    const auto json = nlohmann::json::parse(to_json(records));
    ASSERT_EQ(json.size(), records.rows.size());
    for (std::size_t r = 0; r < records.rows.size(); ++r)
        for (std::size_t c = 0; c < records.columns.size(); ++c) {
            const auto& v = json[r][records.columns[c]];
            if (records.rows[r][c])
                EXPECT_EQ(v, *records.rows[r][c]) << r << "," << c;
            else
                EXPECT_TRUE(v.is_null()) << r << "," << c;
        }
}

}  // namespace
}  // namespace host
