/*
 * Keeps the entries in one vector and finds keys by a linear scan, which suits small maps.
 * insert() scans before it appends, and that keeps keys unique.
 */
#pragma once
// A small map that keeps its keys in insertion order, as device dictionaries arrive.
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVector>
#include <optional>
#include <utility>

template <typename V>
class OrderedDict {
public:
    using Entry = std::pair<QString, V>;

    // Sets the value; an existing key keeps its place.
    void insert(const QString& key, const V& value) {
        for (auto& e : entries_)
            if (e.first == key) {
                // Inserting a=1, b=2, a=3 leaves a=3 followed by b=2.
                e.second = value;
                return;
            }
        entries_.push_back({key, value});
    }
    bool contains(const QString& key) const { return find(key) != nullptr; }
    // The pointer leads into the vector, so a later insert() may invalidate it.
    const V* find(const QString& key) const {
        for (const auto& e : entries_)
            if (e.first == key) return &e.second;
        return nullptr;
    }
    // A stored value equal to the fallback looks like a missing key; contains() tells them apart.
    V value(const QString& key, const V& fallback = V()) const {
        const V* v = find(key);
        return v ? *v : fallback;
    }
    QStringList keys() const {
        QStringList out;
        for (const auto& e : entries_) out << e.first;
        return out;
    }
    int size() const { return entries_.size(); }
    bool empty() const { return entries_.isEmpty(); }
    const QVector<Entry>& entries() const { return entries_; }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }
    // Order counts: the same pairs inserted in another order compare unequal.
    bool operator==(const OrderedDict& o) const { return entries_ == o.entries_; }

private:
    QVector<Entry> entries_;
};

using TextDict = OrderedDict<QString>;
Q_DECLARE_METATYPE(TextDict)
