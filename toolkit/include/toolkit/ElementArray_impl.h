// SPDX-FileCopyrightText: The Vistrel developers
// SPDX-License-Identifier: MIT
#pragma once

// The template part of ElementArray<T>, included by Elements.h.

#include "toolkit/DrawingSurface.h"
#include "toolkit/Elements.h"
#include "toolkit/ToolkitError.h"

namespace toolkit {

// Keeps a sparse map from index to element while the surface owns the elements themselves. The
// constructor hands the template over as element 0, create() clones that entry under a new index,
// and destroy() or the destructor has the surface delete what was added. The surface may go first
// and take its elements with it, so the methods test the guarded surface pointer before they touch
// an element.
template<typename T>
ElementArray<T>::ElementArray(
    DrawingSurface *surface, const QString &name, std::unique_ptr<T> templ)
    : m_surface(surface)
    , m_name(name)
{
    if (!m_surface)
        throw ToolkitError(QStringLiteral("The element array %1 needs a surface.").arg(m_name));
    // The template is never shown: it only lends its appearance to copies.
    templ->setVisible(false);
    T *element = templ.release();
    m_elements.emplace(0, element);
    m_surface->addElement(element);
}

template<typename T> ElementArray<T>::~ElementArray()
{
    if (!m_surface)
        return; // the surface took its elements with it
    for (const auto &entry : m_elements)
        m_surface->removeElement(entry.second);
}

template<typename T> T &ElementArray<T>::operator[](int index) const
{
    const auto it = m_elements.find(index);
    // A found index is not enough: once the surface is gone, the map still holds pointers to
    // elements deleted with it.
    if (it == m_elements.end() || !m_surface)
        throw ToolkitError(
            QStringLiteral("Element %1 of %2 does not exist.").arg(index).arg(m_name));
    return *it->second;
}

template<typename T> T &ElementArray<T>::create(int index)
{
    if (index < 0)
        throw ToolkitError(
            QStringLiteral("Element %1 of %2 cannot be created: the index is negative.")
                .arg(index)
                .arg(m_name));
    // Indexes need not be consecutive: with only element 0 present, create(5) succeeds and count()
    // becomes 2.
    if (exists(index))
        throw ToolkitError(
            QStringLiteral("Element %1 of %2 already exists.").arg(index).arg(m_name));
    if (!m_surface)
        throw ToolkitError(
            QStringLiteral("Element %1 of %2 cannot be created: the surface is gone.")
                .arg(index)
                .arg(m_name));

    // at(0) always finds the template, because destroy() refuses index 0.
    std::unique_ptr<Element> copy = m_elements.at(0)->clone();
    T *element = dynamic_cast<T *>(copy.get());
    // On a mismatch, `copy` still owns the clone and frees it as the exception leaves.
    if (!element)
        throw ToolkitError(
            QStringLiteral("Element 0 of %1 does not copy as its own kind.").arg(m_name));
    element->setVisible(false);
    copy.release();
    m_elements.emplace(index, element);
    // Added last, so drawn above every element that exists already.
    m_surface->addElement(element);
    return *element;
}

template<typename T> void ElementArray<T>::destroy(int index)
{
    if (index == 0)
        throw ToolkitError(
            QStringLiteral("Element 0 of %1 cannot be destroyed: it is the template.").arg(m_name));
    const auto it = m_elements.find(index);
    if (it == m_elements.end())
        throw ToolkitError(
            QStringLiteral("Element %1 of %2 does not exist.").arg(index).arg(m_name));
    // Take the pointer out first, since erasing invalidates `it`; removeElement then deletes the
    // element with no entry left pointing to it.
    T *element = it->second;
    m_elements.erase(it);
    if (m_surface)
        m_surface->removeElement(element);
}

} // namespace toolkit
