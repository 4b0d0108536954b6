// Translation jobs.
export { Translations } from '../screens/translations/Translations';
