// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#include "JournalStore.h"

namespace vosk::journal {

// Two checks a store can run on a batch before storing it. applySizeCap turns kept notifications
// into transient ones once the journal is at its cap, and checkOrder refuses sequence numbers that
// do not increase. The cap is compared with the size before the batch, so with a cap of 1000 bytes
// a batch that arrives at 990 passes unchanged and may take the journal past the cap.
AppendResult JournalStore::applySizeCap(std::vector<Record> &batch, qint64 currentSize)
{
    AppendResult result;
    const bool atCap = m_sizeCap > 0 && currentSize >= m_sizeCap;
    // m_refusing holds the previous answer, so a line is logged when the cap is crossed either way
    // and not for each batch.
    if (atCap != m_refusing) {
        m_refusing = atCap;
        log(atCap ? QStringLiteral("journal reached its size cap of %1 bytes (%2 bytes): "
                                   "notifications are kept as transient ones until it is "
                                   "compacted below the cap")
                        .arg(m_sizeCap)
                        .arg(currentSize)
                  : QStringLiteral("journal is below its size cap of %1 bytes again (%2 bytes): "
                                   "notifications are kept as their senders ask again")
                        .arg(m_sizeCap)
                        .arg(currentSize));
    }
    if (!atCap)
        return result;
    for (Record &r : batch) {
        if (r.kind == RecordKind::Notify && r.retention != Retention::Transient) {
            r.retention = Retention::Transient;
            ++result.refusedNotifications;
        }
    }
    if (result.refusedNotifications > 0) {
        result.status = AppendResult::Status::HistoryRefused;
        result.message = QStringLiteral("size cap of %1 bytes reached: %2 notifications "
                                        "not kept in the history")
                             .arg(m_sizeCap)
                             .arg(result.refusedNotifications);
    }
    return result;
}

AppendResult JournalStore::checkOrder(const std::vector<Record> &batch, quint64 lastSeq)
{
    AppendResult result;
    quint64 previous = lastSeq;
    for (const Record &r : batch) {
        // Gaps are allowed, repeats are not: after 7, the seqs 8, 10 pass, while 8, 8 fail at the
        // second 8. With lastSeq 0, a seq of 0 is refused too.
        if (r.seq <= previous) {
            result.status = AppendResult::Status::Failed;
            result.message
                = QStringLiteral("sequence number %1 does not follow %2").arg(r.seq).arg(previous);
            return result;
        }
        previous = r.seq;
    }
    return result;
}

} // namespace vosk::journal
