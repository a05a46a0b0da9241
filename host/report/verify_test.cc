/*
 * Runs the verification against a real SQLite table, a CSV file and a folder in a temporary
 * directory. The fixture's deliver takes records through the same steps as a pull: received by the
 * journal, written to the output, then noted as written. The tests then alter the output by hand
 * and compare the differences found with the expected ones, as short texts of delivery, position
 * and message. Delivery numbers appear literally in those texts, so the order of the deliver calls
 * matters.
 */
#include "report/verify.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "common/failure.h"
#include "data/file_output.h"
#include "data/table_writer.h"
#include "journal/names.h"

namespace host {
namespace {

namespace fs = std::filesystem;

class Verify : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "verify-test-XXXXXX").string();
        // mkdtemp replaces the X's in place, so it needs a writable string and not a temporary
        // path.
        dir_ = mkdtemp(pattern.data());
        db_file_ = dir_ / "shop.db";
        { std::ofstream(db_file_.string()); }
        journal_ = std::make_unique<Journal>(dir_ / "a.journal", account_);
    }
    void TearDown() override {
        // The journal is let go before its directory is deleted, so no open journal is left on a
        // removed file.
        journal_.reset();
        fs::remove_all(dir_);
    }
    Output table(std::vector<std::string> key = {}) {
        return Output::to_table("web_orders", DatabaseAccess{db_file_.string(), {}, {}, "UTC"},
                                std::move(key));
    }
    // Received for the output and written to it, as a pull does.
    std::int64_t deliver(const Output& o, const Records& r) {
        // Receiving comes first because it yields the id, which the table's delivery identity and
        // the folder's file name are both made from.
        const std::int64_t id =
            journal_->receive("orders", r, {{o.describe(), o.arguments(), false, "", ""}});
        if (o.type == Output::Type::table)
            write_table(o, r, delivery_identity(journal_->account(), id));
        else
            write_output(o, r, std::cout, {"orders", id, journal_->load(id).received_at});
        // Built from the same kind, id and time as the write above, so the journal notes the very
        // file that was written. For a table or a single file it stays empty.
        const fs::path where =
            o.folder ? delivery_file(o, {"orders", id, journal_->load(id).received_at})
                     : fs::path();
        journal_->mark_written(id, o.describe(), o.folder ? where.string() : std::string());
        return id;
    }
    void sql(const std::string& text) { open_sqlite(db_file_, Purpose::write)->execute(text); }
    // Renders each difference as "delivery/position what": "2/2 is missing from the table" is
    // record 2 of delivery 2, and "2/0" means the delivery as a whole.
    std::vector<std::string> differences(const Output& o) {
        std::vector<std::string> out;
        const VerifyReport r = verify_outputs(*journal_, {o});
        for (const auto& p : r.problems)
            out.push_back(std::to_string(p.delivery) + "/" + std::to_string(p.position) + " " +
                          p.what);
        return out;
    }

    Account account_{"http://127.0.0.1:47765/", "M100", "ACME"};
    fs::path dir_, db_file_;
    std::unique_ptr<Journal> journal_;
    // Holds both a null and an empty text, so the passing checks also show that each comes back
    // from the output as it was delivered.
    Records three_{{"ORDERNO", "QTY"}, {{"SO1", "7"}, {"SO2", std::nullopt}, {"SO3", ""}}};
    Records two_{{"ORDERNO", "QTY"}, {{"SO4", "1"}, {"SO5", "2"}}};
};

TEST_F(Verify, ATableHoldingEachDeliveryOncePassesAndEachHandChangeIsNamed) {
    const Output o = table();
    deliver(o, three_);
    const std::int64_t second = deliver(o, two_);
    EXPECT_TRUE(differences(o).empty());
    const VerifyReport ok = verify_outputs(*journal_, {o});
    EXPECT_EQ(ok.outputs.at(0).present, 5u);
    EXPECT_NE(verify_text(ok).find("verified"), std::string::npos);

    // The inserts below end with a delivery identity and a position. Using this one makes a row by
    // hand count as the second delivery's.
    const std::string id2 = delivery_identity(journal_->account(), second);
    struct Case {
        const char* name;
        std::string change, undo;
        std::vector<std::string> differences;
    } cases[] = {
        {"deleted",
         "DELETE FROM web_orders WHERE ORDERNO = 'SO5'",
         "INSERT INTO web_orders VALUES ('SO5', '2', '" + id2 + "', 2)",
         {"2/2 is missing from the table"}},
        {"duplicated",
         "DROP INDEX IF EXISTS " +
             TableSql(Dialect::sqlite, '"', "web_orders").index_name("delivery") +
             "; INSERT INTO web_orders SELECT * FROM web_orders WHERE ORDERNO = 'SO1'",
         "DELETE FROM web_orders WHERE rowid = (SELECT max(rowid) FROM web_orders)",
         {"1/1 is in the table 2 times"}},
        {"at a position the delivery lacks",
         "INSERT INTO web_orders VALUES ('SO6', '1', '" + id2 + "', 3)",
         "DELETE FROM web_orders WHERE ORDERNO = 'SO6'",
         {"2/0 1 rows at position 3, which the delivery (2 records) does not have"}},
        {"of a delivery the journal does not know",
         "INSERT INTO web_orders VALUES ('SO7', '1', '" + identity_prefix(journal_->account()) +
             "9', 1)",
         "DELETE FROM web_orders WHERE ORDERNO = 'SO7'",
         {"9/0 1 rows of delivery 9, which the journal does not know"}},
        {"the shop's own row",
         "INSERT INTO web_orders (ORDERNO) VALUES ('HAND')",
         "DELETE FROM web_orders WHERE ORDERNO = 'HAND'",
         {}},
    };
    // Each undo must bring the table back to a passing state, or the next case would also see the
    // earlier change. The shop's own row has no delivery identity and expects no difference at
    // all.
    for (const Case& c : cases) {
        sql(c.change);
        EXPECT_EQ(differences(o), c.differences) << c.name;
        sql(c.undo);
        EXPECT_TRUE(differences(o).empty()) << c.name << " undone";
    }
}

TEST_F(Verify, ARecordLeftAloneForItsKeyIsNoDifference) {
    const Output o = table({"ORDERNO"});
    deliver(o, three_);
    // SO3 is already in the table from the first delivery, so only SO9 is added. The quantity 70
    // was never written, and that is no difference: the key alone decides.
    Records again{{"ORDERNO", "QTY"}, {{"SO3", "70"}, {"SO9", "1"}}};
    deliver(o, again);
    const VerifyReport r = verify_outputs(*journal_, {o});
    EXPECT_TRUE(r.ok()) << verify_text(r);
    EXPECT_EQ(r.outputs.at(0).left_alone, 1u);
    // This one row was record 3 of the first delivery and also the reason record 1 of the second
    // was left alone. Without it, both are missing.
    sql("DELETE FROM web_orders WHERE ORDERNO = 'SO3'");
    EXPECT_EQ(differences(o),
              (std::vector<std::string>{"1/3 is missing from the table (key SO3)",
                                        "2/1 is missing from the table (key SO3)"}));
}

TEST_F(Verify, AFileAgainstItsDeliveriesAndAFolderFilePresentOrTaken) {
    const Output file = Output::to_file(dir_ / "orders.csv", std::nullopt);
    deliver(file, three_);
    deliver(file, two_);
    EXPECT_TRUE(differences(file).empty());
    // The importer took the file; a later delivery makes it anew.
    fs::remove(dir_ / "orders.csv");
    EXPECT_TRUE(differences(file).empty());
    // The journal now notes deliveries of 3, 2 and 2 records, but the new file holds 2. Counting
    // back from the last matches this delivery alone, hence 2 present.
    const std::int64_t third = deliver(file, two_);
    const VerifyReport r = verify_outputs(*journal_, {file});
    EXPECT_TRUE(r.ok()) << verify_text(r);
    EXPECT_EQ(r.outputs.at(0).present, 2u);
    // A record changed by hand: Null and the empty text are two values.
    std::ofstream(dir_ / "orders.csv", std::ios::trunc) << "ORDERNO,QTY\r\nSO4,1\r\nSO5,\r\n";
    EXPECT_EQ(differences(file),
              std::vector<std::string>{std::to_string(third) +
                                       "/2 differs in record 2 of the file (QTY)"});
    // One record is fewer than the last delivery's 2, so no run of deliveries fits and the file
    // gets a single difference instead of one for each record.
    std::ofstream(dir_ / "orders.csv", std::ios::trunc) << "ORDERNO,QTY\r\nSO4,1\r\n";
    EXPECT_EQ(differences(file).size(), 1u);

    // Made before the output is described, so that the path already exists as a directory.
    fs::create_directory(dir_ / "in");
    const Output folder = Output::to_file(dir_ / "in/", std::nullopt);
    deliver(folder, three_);
    deliver(folder, two_);
    EXPECT_TRUE(differences(folder).empty());
    // A folder's file name ends in the delivery's id. The id after `third` is the first delivery
    // to the folder, so its file plays the one taken away.
    for (const auto& e : fs::directory_iterator(dir_ / "in"))
        if (e.path().string().ends_with("-" + std::to_string(third + 1) + ".csv"))
            fs::remove(e.path());
    const VerifyReport taken = verify_outputs(*journal_, {folder});
    EXPECT_TRUE(taken.ok()) << verify_text(taken);
    EXPECT_EQ(taken.outputs.at(0).taken, 1u);
    EXPECT_NE(verify_text(taken).find("taken since (which is fine)"), std::string::npos);
}

}  // namespace
}  // namespace host
