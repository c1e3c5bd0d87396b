#pragma once
// A caller's array with bounds of its own in every dimension, as the draw-result
// parsers fill it: cells are read and written by a full list of indexes, and an index
// outside the bounds is refused with the platform's subscript error.
#include <QList>
#include <QMetaType>
#include <QVariant>
#include <initializer_list>
#include <span>
#include <vector>

namespace mycode {

struct Bounds {
    int lower;
    int upper;
};

class VArray {
public:
    // Holds no array: every access is refused.
    VArray() = default;
    // Every cell starts as the default value of its element type (0 for numbers).
    // Raises the subscript error for a dimension whose upper bound is below its lower.
    explicit VArray(std::vector<Bounds> dims, QMetaType element = QMetaType::fromType<int>());

    int dimensions() const { return int(m_dims.size()); }
    // Bounds of dimension dim, counted from 1; the subscript error for another dim.
    int lbound(int dim) const;
    int ubound(int dim) const;
    QMetaType elementType() const { return m_element; }

    // The subscript error for an index outside its bounds or a wrong count of indexes.
    QVariant at(std::span<const int> idx) const;
    QVariant at(std::initializer_list<int> idx) const
    {
        return at(std::span(idx.begin(), idx.size()));
    }
    // The value is converted to the element type; one that does not convert raises the
    // type-mismatch error and leaves the cell as it was.
    void set(std::span<const int> idx, const QVariant& value);
    void set(std::initializer_list<int> idx, const QVariant& value)
    {
        set(std::span(idx.begin(), idx.size()), value);
    }

private:
    qsizetype offset(std::span<const int> idx) const;

    std::vector<Bounds> m_dims;
    QMetaType m_element;
    QList<QVariant> m_cells;
};

} // namespace mycode
