"""Names shared across the package: task and feature types, metrics, registry tags.

Type values are plain, distinct ``str`` objects and are compared by equality.
"""

# Task types
REGRESSION = "Regression"
CLASSIFICATION = "Classification"
TASK_TYPES = (REGRESSION, CLASSIFICATION)

# Feature types
NUMERICAL = "numerical"
CATEGORICAL = "categorical"
MIXED = "mixed"
DATE = "date"
FEATURE_TYPES = (NUMERICAL, CATEGORICAL, MIXED, DATE)

# Metric names accepted by the scorers, by task type, and their defaults
REGRESSION_METRICS = ["MSE", "MAE", "R2"]
CLASSIFICATION_METRICS = ["ACC", "AUC", "F1", "LogLoss", "Brier"]
REGRESSION_METRIC_DEFAULT = "MSE"
CLASSIFICATION_METRIC_DEFAULT = "AUC"

# Values of the "type" tag of MLflow experiments and registered models
TRELVO_DATASET_TAG = "trelvo_dataset"
TRELVO_MODEL_TAG = "trelvo_model"
TRELVO_TEST_TAG = "trelvo_testsuite"

# Tags that a dashboard workspace keeps on its MLflow experiment, which has no
# "type" tag; test suites of the workspace's name share that experiment.
WORKSPACE_TAGS = ("raw_dataset", "md_datasets", "models", "single_dataset")
