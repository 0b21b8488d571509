from trelvo.testsuite.base import TestBase


def test_keeps_data_set_model_and_default_metrics():
    class Probe(TestBase):
        def __init__(self, dataset, model):
            super().__init__(dataset, model)
            self.key = "diagnose_probe"

    dataset, model = object(), object()
    probe = Probe(dataset, model)
    assert probe.dataset is dataset and probe.model is model and probe.key == "diagnose_probe"
    assert (probe.REGRESSION_METRIC_DEFAULT, probe.CLASSIFICATION_METRIC_DEFAULT) == ("MSE", "AUC")
