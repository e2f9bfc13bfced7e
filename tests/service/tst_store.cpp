// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
// The keyed store against a plain ordered map, through sequences of writes
// that share one key string (as keys decoded from the wire do) mixed with
// everything that makes a store let go of its nodes: a remembered node that
// outlived its entry would be written to after it is gone, or a write be
// taken for a change of an entry that is no longer there.

#include "Store.h"

#include <QTest>

#include <map>
#include <optional>
#include <utility>

using namespace vosk;

namespace {

using Model = std::map<QString, Value>;

template<typename S> QString contents(const S &store)
{
    QStringList parts;
    for (const auto &[key, value] : store)
        parts << key + QLatin1Char('=') + value.describe();
    return parts.join(QLatin1Char(' '));
}

QString contents(const Model &model)
{
    QStringList parts;
    for (const auto &[key, value] : model)
        parts << key + QLatin1Char('=') + value.describe();
    return parts.join(QLatin1Char(' '));
}

template<typename S> void runSteps(const QString &steps)
{
    S store;
    Model model;
    S before;
    std::optional<S> elsewhere;
    Model modelElsewhere;
    std::map<QString, QString> kept; // the one string used for each key
    std::map<QString, qint32> numbers; // the number each came by last
    int next = 0;
    const auto fresh = [](const QString &text) { return QString(text.data(), text.size()); };
    for (const QString &rawStep : steps.split(QLatin1Char(';'))) {
        const QStringList words = rawStep.trimmed().split(QLatin1Char(' '));
        const QString &op = words[0];
        const QString arg = words.value(1);
        const QString step = rawStep.trimmed();
        const S saved = store;
        if (op == QLatin1String("set") || op == QLatin1String("fresh")
            || op == QLatin1String("num")) {
            const QString &key = op != QLatin1String("fresh")
                ? kept.try_emplace(arg, fresh(arg)).first->second
                : fresh(arg);
            const qint32 number = op == QLatin1String("num") ? words.value(2).toInt() : -1;
            if (number >= 0) {
                std::erase_if(numbers, [&](const auto &each) { return each.second == number; });
                numbers[arg] = number;
            }
            const Value value(qint32(++next));
            const bool added = store.insert_or_assign(key, value, number).second;
            const bool modelAdded = model.insert_or_assign(key, value).second;
            QVERIFY2(added == modelAdded, qPrintable(step));
            QCOMPARE(store.find(fresh(arg))->second, value);
        } else if (op == QLatin1String("erase")) {
            QCOMPARE(store.erase(fresh(arg)), model.erase(arg));
        } else if (op == QLatin1String("prefix")) {
            vosk::removeMatching(
                store, fresh(arg), [](const QString &) { return true; },
                [](const QString &, const Value &) {});
            vosk::removeMatching(
                model, arg, [](const QString &) { return true; },
                [](const QString &, const Value &) {});
        } else if (op == QLatin1String("clear")) {
            store.clear();
            model.clear();
        } else if (op == QLatin1String("moveout")) {
            elsewhere.emplace(std::move(store));
            modelElsewhere = std::exchange(model, {});
        } else if (op == QLatin1String("moveback")) {
            store = std::move(*elsewhere);
            model = std::exchange(modelElsewhere, {});
        } else if (op == QLatin1String("copy")) {
            store = before;
            model = Model(before.begin(), before.end());
        } else if (op == QLatin1String("moveassign")) {
            S copy = before;
            store = std::move(copy);
            model = Model(before.begin(), before.end());
        } else {
            QFAIL(qPrintable(QStringLiteral("unknown step: ") + step));
        }
        before = saved;
        QVERIFY2(contents(store) == contents(model), qPrintable(step));
        if (elsewhere)
            QVERIFY2(contents(*elsewhere) == contents(modelElsewhere), qPrintable(step));
        QCOMPARE(store.size(), model.size());
        for (const auto &[key, value] : model) {
            const auto it = store.find(fresh(key));
            QVERIFY2(it != store.end() && it->second == value,
                qPrintable(step + QLatin1Char(' ') + key));
        }
        // The very strings the keys were written with, which the store may
        // remember: each finds what a fresh one finds, from a const store too.
        for (const auto &[key, string] : kept) {
            const auto it = std::as_const(store).find(string);
            const auto expected = model.find(key);
            QVERIFY2((it == store.cend()) == (expected == model.end()),
                qPrintable(step + QLatin1Char(' ') + key));
            QVERIFY2(it == store.cend() || it->second == expected->second,
                qPrintable(step + QLatin1Char(' ') + key));
            // And with the number it came by last, if it still has it.
            const auto number = numbers.find(key);
            if (number == numbers.end())
                continue;
            const auto byNumber = store.find(string, number->second);
            QVERIFY2((byNumber == store.end()) == (expected == model.end()),
                qPrintable(step + QLatin1Char(' ') + key));
            QVERIFY2(byNumber == store.end() || byNumber->second == expected->second,
                qPrintable(step + QLatin1Char(' ') + key));
        }
    }
}

} // namespace

class TestStore : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void matchesAMap_data();
    void matchesAMap();
};

void TestStore::matchesAMap_data()
{
    // Steps, separated by ";": "set K" writes the next number to key K
    // through the one string kept for K; "fresh K" writes it through a new
    // string of the same text; "num K N" writes through K's one string, as
    // a key that came by number N (so N may stand for another key than it
    // did before); "erase K" and "prefix P" remove through new
    // strings; "clear"; "moveout" moves the store into another (the store
    // itself is then empty) and "moveback" moves that one back; "copy"
    // replaces the store by a copy of what it held before the last step;
    // "moveassign" does the same by moving such a copy in.
    QTest::addColumn<QString>("steps");
    QTest::newRow("change") << "set a; set a; set b; set a";
    QTest::newRow("erased, then written again") << "set a; set a; erase a; set a; set a";
    QTest::newRow("erased by prefix") << "set a/x; set a/y; set b; prefix a/*; set a/x; set a/y";
    QTest::newRow("cleared") << "set a; set b; clear; set b; set a";
    QTest::newRow("moved out, written") << "set a; moveout; set a; moveback; set a";
    QTest::newRow("replaced by a copy") << "set a; set b; copy; set a; set b";
    QTest::newRow("replaced by a moved copy") << "set b; set a; erase a; moveassign; set a; set b";
    QTest::newRow("fresh string, same key") << "set a; fresh a; set a; erase a; fresh a; set a";
    QTest::newRow("numbered") << "num a 0; num b 1; num a 0; set a; num b 1";
    QTest::newRow("numbered, erased") << "num a 0; num a 0; erase a; num a 0; prefix *; num a 0";
    QTest::newRow("number given to another key") << "num a 0; num b 0; num a 0; num b 1; num a 1";
    QTest::newRow("numbered, moved and copied")
        << "num a 0; moveout; num a 0; moveback; num a 0; copy; num a 0; moveassign; num a 0";
    QTest::newRow("many keys") << "set a; set b; set c; set d; set e; set f; set g; set h; set i; "
                                  "set j; set k; set l; set m; set n; set o; set p; set q; set r; "
                                  "erase c; erase k; set c; set k; prefix *; set a; set r";
}

void TestStore::matchesAMap()
{
    QFETCH(QString, steps);
    // As a replica keeps it, and with a single pair of slots that all keys
    // share, so that they push each other out.
    runSteps<Store>(steps);
    if (QTest::currentTestFailed())
        return;
    runSteps<KeyedStore<Value, 1>>(steps);
}

QTEST_GUILESS_MAIN(TestStore)
#include "tst_store.moc"
