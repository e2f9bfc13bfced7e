// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
//
// Which segments of a key name a participant: the scan that every write is
// checked with, against a plain split of the key.

#include "Ownership.h"

#include <QRandomGenerator>
#include <QStringList>
#include <QTest>

using namespace vosk;

namespace {

// Returning false from the callback keeps the scan going, so the list holds each identity in the
// key, in key order.
QStringList identitySegments(const QString &key)
{
    QStringList found;
    forEachIdentitySegment(key, [&](QStringView segment) {
        found << segment.toString();
        return false;
    });
    return found;
}

// The plain reference for the scan. Leading, trailing and doubled slashes give empty segments
// here, which looksLikeIdentity has to turn down for the two lists to agree.
QStringList splitIdentities(const QString &key)
{
    QStringList found;
    for (const QString &segment : key.split(QLatin1Char('/'))) {
        if (looksLikeIdentity(segment))
            found << segment;
    }
    return found;
}

} // namespace

class TestOwnership : public QObject
{
    Q_OBJECT
private slots:
    void findsIdentitySegments_data();
    void findsIdentitySegments();
    void agreesWithASplitOfTheKey();
    void stopsAtTheFirstOwner();
};

void TestOwnership::findsIdentitySegments_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("empty") << QString() << QStringList();
    QTest::newRow("the whole key") << "u1-abcd" << QStringList { "u1-abcd" };
    QTest::newRow("a canvas key") << "/shdictcanvas/u12-ab3f/stroke/3/points"
                                  << QStringList { "u12-ab3f" };
    QTest::newRow("trailing slash") << "/a/u123456-0f0f/" << QStringList { "u123456-0f0f" };
    // The first identity fills positions 9 to 15, exactly between the two slashes.
    QTest::newRow("slashes at 8 and 16")
        << "abcdefgh/u1-abcd/ijklmnop/u22-ffff" << QStringList { "u1-abcd", "u22-ffff" };
    // The identity runs from position 2 to 17, so positions 8 to 15 hold no slash at all.
    QTest::newRow("across eight characters")
        << "x/u1234567890-abcd/y" << QStringList { "u1234567890-abcd" };
    QTest::newRow("two in a row") << "u1-aaaa/u2-bbbb" << QStringList { "u1-aaaa", "u2-bbbb" };
    // Slashes fill positions 40 to 70 and the identity starts at 71, with no slash after it to end
    // it.
    QTest::newRow("at the end of a long key")
        << QString(QString(40, QLatin1Char('k')) + "/" + QString(30, QLatin1Char('/')) + "u9-0000")
        << QStringList { "u9-0000" };
    // Both bytes of U+2F2F equal the code of a slash, so a search by bytes instead of whole
    // characters would split there.
    QTest::newRow("beside other scripts")
        << QStringLiteral("\u00e9/u1-abcd/\U0001F600/\u2f2f") << QStringList { "u1-abcd" };
    // Each segment breaks one rule, such as a letter past f, a capital, a missing number or a
    // fifth character after the hyphen.
    QTest::newRow("not identities")
        << "/u1-abcg/u1x-abcd/U1-abcd/u-abcd/u12-abcd5/u12-ABCD/uu1-abcd" << QStringList();
}

void TestOwnership::findsIdentitySegments()
{
    QFETCH(QString, key);
    QFETCH(QStringList, expected);
    QCOMPARE(identitySegments(key), expected);
    // The reference is held to the same table, since the random test below trusts it.
    QCOMPARE(splitIdentities(key), expected);
}

// Keys of slashes and identity characters, of every length up to a few
// blocks of eight: a slash found in the wrong block, or a segment cut at a
// block's edge, shows as a difference.
void TestOwnership::agreesWithASplitOfTheKey()
{
    // Four of the fifteen characters are slashes, which keeps segments short enough to form
    // identities by chance.
    const QString alphabet = QStringLiteral("/u1-ab/u2-cd//9");
    // A fixed seed gives the same keys on every run, so a failure can be repeated.
    QRandomGenerator random(12);
    for (int round = 0; round < 20000; ++round) {
        QString key;
        // The bound is exclusive: lengths run from 0, the empty key, to 40.
        const int length = int(random.bounded(41));
        for (int i = 0; i < length; ++i)
            key += alphabet.at(int(random.bounded(alphabet.size())));
        if (identitySegments(key) != splitIdentities(key))
            QFAIL(qPrintable(QStringLiteral("key \"%1\": %2 against %3")
                                 .arg(key, identitySegments(key).join(QLatin1Char(',')),
                                     splitIdentities(key).join(QLatin1Char(',')))));
    }
}

void TestOwnership::stopsAtTheFirstOwner()
{
    const QString key = QStringLiteral("/canvas/u1-aaaa/u2-bbbb/u3-cccc");
    // Everyone but u3-cccc counts as present.
    const auto isMember = [](QStringView who) { return who != QLatin1String("u3-cccc"); };
    const KeyOwnership ownership = ownershipOf(key, u"u1-aaaa", isMember);
    QVERIFY(ownership.namesWho);
    // The writer's own segment is passed over, and u2-bbbb is the first other member.
    QCOMPARE(ownership.otherOwner, u"u2-bbbb");
    QCOMPARE(ownershipOf(key, u"u3-cccc", isMember).otherOwner, u"u1-aaaa");
    // An identity that is no member owns nothing, so its key is free to others.
    QVERIFY(ownershipOf(u"/canvas/u3-cccc", u"u1-aaaa", isMember).otherOwner.isEmpty());
}

QTEST_APPLESS_MAIN(TestOwnership)
#include "tst_ownership.moc"
