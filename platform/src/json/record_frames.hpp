// The frames that read a record, shared by records and tagged unions.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "engine.hpp"
#include "platform/json/record.hpp"

namespace platform::json::detail {

class RecordObjectFrame final : public Frame {
public:
    // `tag`, when given, is the tag member of the union the record belongs
    // to: it has been met already, so meeting it again is a duplicate.
    RecordObjectFrame(const RecordShape& record, void* target, std::string_view tag = {});

    bool key(Engine& engine, std::string& name) override;
    bool scalar(Engine& engine, Scalar& value) override;
    bool open(Engine& engine, bool object) override;
    bool close(Engine& engine) override;
    bool offer(Engine& engine, const nlohmann::json& value, bool movable) override;

private:
    const RecordShape& m_record;
    void* m_target;
    std::string_view m_tag;
    std::vector<unsigned char> m_seen;
    int m_current = -1;
};

class RecordArrayFrame final : public Frame {
public:
    // `offset` counts elements before the record's own (a union's tag).
    RecordArrayFrame(const RecordShape& record, void* target, std::size_t offset);

    bool scalar(Engine& engine, Scalar& value) override;
    bool open(Engine& engine, bool object) override;
    bool close(Engine& engine) override;
    bool offer(Engine& engine, const nlohmann::json& value, bool movable) override;

private:
    const RecordShape& m_record;
    void* m_target;
    std::size_t m_offset;
    std::size_t m_position = 0;
    std::size_t m_extra = 0;
};

}  // namespace platform::json::detail
