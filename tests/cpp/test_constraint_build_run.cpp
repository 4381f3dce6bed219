// A constraint build that fails part-way: the generator's state afterwards.
#include <gtest/gtest.h>

#include "opl/model_parser.hpp"
#include "sparse/generator.hpp"

using namespace zarvo;
using namespace zarvo::sparse;

TEST(ConstraintBuildRun, SwitchRestoredAndColumnsKeptWhenAConstraintFails) {
  SciPyCSCCodeGenerator gen(opl::parse_model(R"(
dvar float x in 0..10;
minimize x;
subject to { (x <= 1 || x >= 5) == true; x * x <= 2; }
)"),
                            Value::dict());
  gen.generate_data_declarations(gen.data_dict);
  gen.build_variables();
  EXPECT_THROW(gen.build_constraints(), SemanticError);
  EXPECT_FALSE(gen.allow_symbolic_bool());
  // The columns of the first constraint (a flag per comparison and the tree's
  // truth column) stay; the matrices were not set.
  EXPECT_EQ(gen.var_names.size(), 4u);
  EXPECT_TRUE(gen.ub_rows.empty() && gen.b_ub.empty());
}
